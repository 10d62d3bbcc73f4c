#pragma once
#include "protocol/frame.h"
