#include "companion/internal/addon/export.h"
