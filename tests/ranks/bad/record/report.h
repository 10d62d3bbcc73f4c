#pragma once
#include "ui/board.h"
