// A condition the code believes always (`VELMORA_ALWAYS`) or never (`VELMORA_NEVER`) holds, kept as a guard
// all the same: every use says beside it why the condition holds. A build with assertions (no NDEBUG) checks
// the belief and reports a wrong one as an internal fault; a release build keeps the guard as written; a
// coverage build (VELMORA_COVERAGE) takes the belief as true, so that the branch no test can reach is not
// reported as one no test reaches.
#pragma once
#include "base/fault.hpp"

#if defined(VELMORA_COVERAGE)
// Not evaluated there (sizeof only names it): the belief must have no effect of its own.
#define VELMORA_ALWAYS(x) (static_cast<void>(sizeof(x)), true)
#define VELMORA_NEVER(x) (static_cast<void>(sizeof(x)), false)
#elif !defined(NDEBUG)
#define VELMORA_ALWAYS(x) ((x) ? true : (::velmora::base::internal_fault("believed always: " #x), false))
#define VELMORA_NEVER(x) ((x) ? (::velmora::base::internal_fault("believed never: " #x), true) : false)
#else
#define VELMORA_ALWAYS(x) (static_cast<bool>(x))
#define VELMORA_NEVER(x) (static_cast<bool>(x))
#endif
