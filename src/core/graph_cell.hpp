// The shared cell of one graph: its state behind one mutex, shared by the graph object and its handles.
// A call that ends in an internal fault while holding the mutex poisons the cell for good, since the state
// it leaves behind can no longer be trusted.
#pragma once
#include <mutex>
#include <utility>

#include "core/fault.hpp"
#include "core/graph_core.hpp"

namespace velmora::core {

class GraphCell {
public:
    // Runs fn(core) with the mutex held and returns true; returns false without running it when the cell is
    // poisoned. An internal fault leaving fn poisons the cell and propagates.
    template <class F>
    bool with_core(F&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (poisoned_) return false;
        try {
            std::forward<F>(fn)(core_);
        } catch (const InternalFault&) {
            poisoned_ = true;
            throw;
        }
        return true;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    GraphCore core_;
};

}  // namespace velmora::core
