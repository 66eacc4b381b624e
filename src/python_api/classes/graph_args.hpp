// The argument conversions the Graph methods share: routes, payloads, producers and control epochs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/graph_core.hpp"
#include "core/payload.hpp"
#include "python_api/classes/refs.hpp"
#include "python_api/classes/routes.hpp"
#include "python_api/frame/class.hpp"

namespace velmora::py {

// A payload, copied once, straight into the block the engine keeps. A bytes object or bytearray is copied as
// one block, a list or tuple of plain ints read into it; any other byte sequence is read item by item first.
struct PayloadArg {
    core::SharedPayload block;
    static PyResult<PayloadArg> from_py(PyObject* o);
};

// A control epoch: a non-negative integer that fits 64 bits and is not a bool. Every refusal is the same
// ValueError, without an argument prefix.
struct EpochArg {
    std::uint64_t value;
    static PyResult<EpochArg> from_py(PyObject* o);
};

using Epoch = std::optional<std::uint64_t>;
using RouteArg = Ref<RouteRefV>;
using ProducerArg = std::optional<Ref<ProducerRefV>>;
using EpochOpt = std::optional<EpochArg>;
using Text = std::optional<std::string>;  // a lineage id: type-checked, then dropped

inline core::ProducerRef producer_of(const ProducerArg& p) { return p ? (*p)->value : core::default_producer(); }
inline Epoch epoch_of(const EpochOpt& e) { return e ? Epoch(e->value) : std::nullopt; }

}  // namespace velmora::py
