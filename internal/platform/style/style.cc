#include "internal/platform/style/style.h"
