#include "veAsyncSettings.h"
