#include "internal/platform/markdown/markdown.h"
