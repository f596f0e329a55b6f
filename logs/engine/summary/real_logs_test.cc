#include "logs/engine/summary/summary.h"

#include <gtest/gtest.h>
