#pragma once
#include "station/view.h"
