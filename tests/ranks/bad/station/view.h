#pragma once
#include "ui/board.h"
#include "server/routes.h"
