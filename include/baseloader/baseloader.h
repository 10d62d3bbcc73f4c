// Everything of the library in one include.
#pragma once

#include "baseloader/error.h"
#include "baseloader/image.h"
#include "baseloader/load.h"
#include "baseloader/ports.h"
#include "baseloader/station.h"
