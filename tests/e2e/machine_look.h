// The durability suites' view of a running machine lives with the machines it looks at.
#pragma once
#include "common/machine/machine_look.h"
