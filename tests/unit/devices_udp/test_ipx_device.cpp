// IPx devices (placeholder until the device class lands in this binary).
#include <gtest/gtest.h>
