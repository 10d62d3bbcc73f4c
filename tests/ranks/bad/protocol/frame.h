#pragma once
#include <string>
#include "app/run.h"
