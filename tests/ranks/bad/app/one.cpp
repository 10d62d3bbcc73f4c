#include "app/one.h"

#include "app/two.h"
