// The server is above the station: the station never includes it.
#pragma once
