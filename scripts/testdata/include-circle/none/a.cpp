#include "a.h"
#include "b.h"
#include <b.h>
