#include "station/view.h"
#include "app/one.h"
#include "missing/elsewhere.h"
#include <vector>
