#pragma once
#include "app/one.h"
