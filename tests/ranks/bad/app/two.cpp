#include "app/two.h"
#include "app/three.h"
