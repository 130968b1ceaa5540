// The engine's TWAIN framework: results, value types, capability containers,
// their exceptions and the source object with its state machine.
#pragma once

#include "twpp/capability.h"
#include "twpp/exception.h"
#include "twpp/result.h"
#include "twpp/source.h"
#include "twpp/types.h"
