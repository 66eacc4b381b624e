// The bodies and class tables of VelmoraLock, VelmoraLockLease.
#include "python_api/classes/lock.hpp"

#include <chrono>
#include <cstddef>
#include <thread>

namespace velmora::py {
namespace {

// A blocking take gives up the interpreter lock while it waits, so that a holder in another thread of this
// process can run and release. The lock state's mutex is never held here: the engine takes it only inside a wait.
//
// Once the interpreter is being finalized, CPython ends any other thread that takes the interpreter lock back
// by unwinding its stack, and that unwinding cannot pass through this call: the process would abort. So a
// daemon thread whose wait ends then never takes it back; it sleeps until the process is gone. The thread
// that finalizes the interpreter (it holds the lock when it starts to wait) takes it back as usual. For the
// same reason a thread takes the lock back in the middle of a wait only where it can matter: Python runs
// signal handlers in the main thread alone, so only there is the wait broken up to check for Ctrl-C.
class InterpreterWaiter final : public lock::Waiter {
public:
    void suspend() noexcept override {
        finalizing_thread_ = !Py_IsInitialized();
        saved_ = PyEval_SaveThread();
    }
    void resume() noexcept override {
        while (!finalizing_thread_ && !Py_IsInitialized()) std::this_thread::sleep_for(std::chrono::hours(1));
        PyEval_RestoreThread(saved_);
    }
    // A raised handler's exception stays pending across the suspension, for the take to re-raise.
    bool interrupted() noexcept override {
        if (!platform::is_initial_thread()) return false;
        resume();
        const bool raised = PyErr_CheckSignals() < 0;
        suspend();
        return raised;
    }

private:
    PyThreadState* saved_ = nullptr;
    bool finalizing_thread_ = false;
};

// --- VelmoraLock ---

PyResult<VelmoraLockV> lock_from_name(std::string name) {
    VM_TRY(lock::NamedLock made, lift(lock::NamedLock::from_name(name)));
    return VelmoraLockV{std::move(made)};
}

PyResult<VelmoraLockLeaseV> lock_take(const VelmoraLockV& self, std::optional<std::string> owner,
                                      Def<bool, true> blocking) {
    InterpreterWaiter waiter;
    std::optional<std::string_view> given;
    if (owner) given = *owner;
    VM_TRY(lock::Lease taken, lift(self.lock.take(given, blocking.value, waiter)));
    return VelmoraLockLeaseV{std::move(taken)};
}

const std::string& lock_name(const VelmoraLockV& self) { return self.lock.name(); }

// A path that is not valid UTF-8 (from TMPDIR) is shown with replacement characters.
PyResult<PyRef> lock_path(const VelmoraLockV& self) {
    const std::string& p = self.lock.path();
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(p.data(), static_cast<Py_ssize_t>(p.size()), "replace"));
    if (!text) return PythonError::fetch();
    return text;
}

// --- VelmoraLockLease ---

PyResult<bool> lease_release(VelmoraLockLeaseV& self) { return lift(self.lease.release_hold()); }

// The lease object itself.
PyRef lease_enter(WithObject<VelmoraLockLeaseV> self) { return PyRef::borrow(self.object); }

// An exception of the with-block is never suppressed: the result is None.
Status lease_exit(VelmoraLockLeaseV& self, Object, Object, Object) {
    VM_CHECK(lift(self.lease.release_hold()));
    return Ok{};
}

const std::string& lease_lock_name(const VelmoraLockLeaseV& self) { return self.lease.lock_name(); }
const std::string& lease_owner(const VelmoraLockLeaseV& self) { return self.lease.owner(); }
std::int64_t lease_acquired(const VelmoraLockLeaseV& self) { return self.lease.acquired_time_ns(); }
bool lease_released(const VelmoraLockLeaseV& self) { return self.lease.released(); }

}  // namespace

template <>
void describe<VelmoraLockV>(ClassBuilder<VelmoraLockV>& b) {
    b.constructor<"VelmoraLock(name)", &lock_from_name>()
        .getter<"name", &lock_name>()
        .getter<"path", &lock_path>()
        .static_method<"for_resource(name)", &lock_from_name>()
        .method<"take($self, *, owner=None, blocking=True)", &lock_take>();
}

template <>
void describe<VelmoraLockLeaseV>(ClassBuilder<VelmoraLockLeaseV>& b) {
    b.getter<"lock_name", &lease_lock_name>()
        .getter<"owner", &lease_owner>()
        .getter<"acquired_time_ns", &lease_acquired>()
        .getter<"is_released", &lease_released>()
        .method_noargs<"release", &lease_release, Borrow::Exclusive>()
        .method_noargs<"__enter__", &lease_enter, Borrow::Exclusive>()
        .method<"__exit__($self, _exc_type, _exc, _traceback)", &lease_exit, Borrow::Exclusive>();
}

}  // namespace velmora::py
