// The module: its definition, its execution slot and the module body that registers the functions and the
// 55 classes in their fixed order.
#include "python_api/classes/architecture.hpp"
#include "python_api/classes/enumerations.hpp"
#include "python_api/classes/envelopes.hpp"
#include "python_api/classes/graph.hpp"
#include "python_api/classes/graph_handles.hpp"
#include "python_api/classes/graph_inputs.hpp"
#include "python_api/classes/lock.hpp"
#include "python_api/classes/observability_runtime.hpp"
#include "python_api/classes/port_descriptor.hpp"
#include "python_api/classes/pubsub.hpp"
#include "python_api/classes/pubsub_runtime.hpp"
#include "python_api/classes/refs.hpp"
#include "python_api/classes/routes.hpp"
#include "python_api/classes/sql.hpp"
#include "python_api/classes/stream_processor.hpp"
#include "python_api/classes/time.hpp"
#include "python_api/frame/class.hpp"
#include "python_api/frame/validators.hpp"

namespace velmora::py {
namespace {

constexpr const char* kBridgeVersion = "0.1.42";

template <class... T>
struct ClassList {};

// Registration order: it is also the order of the class names in __all__.
using AllClasses = ClassList<
    PlaneV, LayerV, VariantV, ProducerKindV, TaintDomainV, NamespaceRefV, SchemaRefV, RouteRefV, ProducerRefV,
    RuntimeRefV, ClockDomainRefV, PayloadRefV, TaintMarkV, ScheduleGuardV, ClosedEnvelopeV, OpenedEnvelopeV,
    PortDescriptorV, ReadablePortV, WritablePortV, WriteBindingV, MailboxDescriptorV, CreditSnapshotV,
    RetentionSnapshotV, NoLineageMaterializerDropProfileV, ArchitecturePadV, ArchitectureRelayV, ArchitectureViaV,
    ArchitectureRegulatorV, ArchitectureGroundV, ArchitectureProbeV, ArchitectureCapacitorV, ArchitectureResistorV,
    ClockCalibrationSampleV, SystemTimeProviderV, NtpTimeProviderV, MonotonicLogicalClockV, ClockV, CalibratedClockV,
    FlatBufferFieldV, FlatBufferTableV, DataStreamRecordV, DataStreamProcessorV, LogRecordEnvelopeV,
    MetricHistogramRecordV, ObservabilityRuntimeV, PubSubRuntimeV, PubSubMessageV, PubSubSubscriptionV,
    PubSubDeliveryV, InMemoryPubSubV, VelmoraLockV, VelmoraLockLeaseV, MailboxV, ControlLoopV, GraphV>;

// Appends the name to the module's __all__ (made when missing), then sets the attribute.
Status module_add(PyObject* module, PyObject* name, PyObject* value) {
    // The attribute lookup fails with AttributeError when __all__ does not exist yet, and only
    // that error is cleared. Any other lookup failure is passed on to the caller.
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PythonError::fetch();
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all) return PythonError::fetch();
        // The new list is stored on the module before anything is appended. Later appends change
        // the same object, so they show through __all__.
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return PythonError::fetch();
    } else if (!PyList_Check(all.get())) {
        return type_mismatch(all.get(), "list");
    }
    // A failed append is turned into a fault instead of a Python error. The pending exception is
    // cleared first so it does not linger.
    if (PyList_Append(all.get(), name) < 0) {
        PyErr_Clear();
        VELMORA_FAULT("could not append __name__ to __all__");
    }
    // The name goes into __all__ before the attribute is set. If setting fails, __all__ can still
    // list that name.
    if (PyObject_SetAttr(module, name, value) < 0) return PythonError::fetch();
    return Ok{};
}

std::string_view bridge_version() { return kBridgeVersion; }

// The module's functions, in the order they are added.
void describe_functions(FunctionTable& f) {
    f.function_noargs<"bridge_version", &bridge_version>()
     .function<"parse_sql_statement(sql)", &parse_sql_statement>();
}

// Each function gets the module as its self and the module's name as its __module__.
Status add_function(PyObject* module, PyMethodDef* def) {
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return PythonError::fetch();
    PyRef fn = PyRef::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (!fn) return PythonError::fetch();
    // The name is read back from the built function, not taken from the table entry. __all__ then
    // holds the same name that Python reports.
    PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return PythonError::fetch();
    if (!PyUnicode_Check(name.get())) return type_mismatch(name.get(), "str");
    return module_add(module, name.get(), fn.get());
}

template <class T>
Status register_class(PyObject* module) {
    VM_TRY(PyTypeObject* type, type_object<T>());
    PyRef name = PyRef::steal(PyUnicode_FromString(T::py_name));
    if (!name) return PythonError::fetch();
    return module_add(module, name.get(), reinterpret_cast<PyObject*>(type));
}

template <class... T>
Status register_all(PyObject* module, ClassList<T...>) {
    Status status = Ok{};
    ((status = register_class<T>(module), static_cast<bool>(status)) && ...);
    return status;
}

Status module_body(PyObject* module) {
    // Made once and kept: the functions refer to their definitions for as long as the process lives.
    static FunctionTable* functions = [] {
        auto* table = new FunctionTable();
        describe_functions(*table);
        return table;
    }();
    // Functions are added before the classes. As a result, __all__ begins with the two function
    // names and then lists the classes in AllClasses order.
    for (PyMethodDef& def : functions->defs()) VM_CHECK(add_function(module, &def));
    return register_all(module, AllClasses{});
}

int module_exec(PyObject* module) noexcept {
    // A null result from the guarded body means it failed. Py_mod_exec expects 0 for success and
    // -1 for failure.
    PyObject* r = call_guard<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
        if (!module) return PythonError::fetch();
        if (!PyModule_Check(module)) return type_mismatch(module, "module");
        // The Unicode categories are loaded before any function or class is registered.
        VM_CHECK(load_unicode_categories());
        VM_CHECK(module_body(module));
        return Py_None;
    });
    return r ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// m_size is 0 and the module has an exec slot. This is multi-phase initialisation: the interpreter
// creates the module and then runs module_exec on it.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_velmora_native", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velmora::py

// Default visibility keeps this entry point exported under the name the import system looks for,
// even when other symbols are hidden. It only hands over the definition, and all the work happens
// in module_exec.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmora_native(void) {
    return PyModuleDef_Init(&velmora::py::module_def);
}
