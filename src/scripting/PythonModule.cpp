#include "scripting/PythonModule.hpp"

#include <pybind11/embed.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "storage/TextCase.hpp"

namespace py = pybind11;

namespace vesk {
namespace {

// The "Vesk" functions are module-wide, so they find the running host through the thread that
// runs it: the GIL may pass to another run on another thread in the middle of a script, of
// another host or of the same one. The variables are found the same way, so two runs of one host
// on two threads each see their own record.
thread_local TScriptBinding* activeBinding = nullptr;
thread_local TIMContactInfo* activeRecord = nullptr;

// Hosts are told apart by the address of their binding. Sharing ownership keeps that address from
// being reused by another host while a script object still holds the variable.
struct TScriptVariable {
    TScriptBindingPtr Binding;
    TScriptField Field;
};

// A variable passes its own binding, so one that belongs to another host fails the comparison. The
// module functions pass activeBinding itself, so for them just the null tests matter.
TIMContactInfo& BoundRecord(const TScriptBinding* binding) {
    if (!binding || binding != activeBinding || !activeRecord)
        throw std::runtime_error("Vesk: no message is being handled");
    return *activeRecord;
}

// Message text is UTF-8 as it came off the wire; bytes that are not valid UTF-8 reach the script
// as surrogates and go back out unchanged.
py::object Text(const std::string& text) {
    // The byte 0xFF, for example, becomes the lone surrogate U+DCFF, and Utf8Of turns it back into
    // 0xFF.
    PyObject* result =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The reverse of Text. Surrogates outside U+DC80 to U+DCFF stand for no byte and raise
// UnicodeEncodeError. The result is copied out before the bytes object is released.
std::string Utf8Of(PyObject* unicode) {
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(unicode, "utf-8", "surrogateescape"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// Any value becomes text the way str() shows it; None clears the field.
std::string ToText(py::handle value) {
    if (value.is_none()) return {};
    if (PyUnicode_Check(value.ptr())) return Utf8Of(value.ptr());
    // This may run the script's own __str__, which can raise.
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
    if (!text) throw py::error_already_set();
    return Utf8Of(text.ptr());
}

// Takes integers and objects with __index__; a float or a string raises TypeError instead of being
// rounded or parsed.
std::int32_t ToInt32(py::handle value) {
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    const long long result = PyLong_AsLongLong(number.ptr());
    // -1 is also a valid value, so only a pending error tells a failure from it.
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    // 2147483647 passes and 2147483648 is refused, so the narrowing below never changes the
    // number.
    if (result < std::numeric_limits<std::int32_t>::min() ||
        result > std::numeric_limits<std::int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "Time must fit in a signed 32-bit integer");
        throw py::error_already_set();
    }
    return static_cast<std::int32_t>(result);
}

// Python truth rules apply: the text "False" is true because it is not empty, while "" and 0 are
// false.
bool ToBool(py::handle value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

py::object ReadField(const TScriptVariable& variable) {
    // Answered before the record is looked up, so this field reads as None even outside a run,
    // where the others raise.
    if (variable.Field == TScriptField::VeskState) return py::none();
    const TIMContactInfo& record = BoundRecord(variable.Binding.get());
    switch (variable.Field) {
        case TScriptField::UserID:
            return Text(record.UserID);
        case TScriptField::HWNDApp:
            return py::int_(static_cast<std::uint32_t>(record.HWNDApp));
        case TScriptField::RobotID:
            return Text(record.RobotID);
        case TScriptField::RAWInstantMessage:
            return Text(record.RAWInstantMessage);
        case TScriptField::Owner:
            return Text(record.Owner);
        case TScriptField::Provider:
            return py::int_(static_cast<unsigned>(record.Provider));
        case TScriptField::Time:
            // Scripts see the time as signed: an assigned -1 is stored as 4294967295 and reads
            // back as -1.
            return py::int_(static_cast<std::int32_t>(record.Time));
        case TScriptField::Introduce:
            return py::int_(static_cast<unsigned>(record.Introduce));
        case TScriptField::Status:
            return Text(record.Status);
        case TScriptField::DoNotSend:
            return py::bool_(record.DoNotSend);
        case TScriptField::IsAlice:
            return py::bool_(record.IsAlice);
        case TScriptField::VeskState:
            break;
    }
    return py::none();
}

// Read-only fields ignore the assignment: the next read shows the record's value again.
void WriteField(const TScriptVariable& variable, py::handle value) {
    // Each writable case converts the value before it touches the record, so a failed conversion
    // leaves the old value in place.
    switch (variable.Field) {
        case TScriptField::Time: {
            const std::int32_t time = ToInt32(value);
            BoundRecord(variable.Binding.get()).Time = static_cast<std::uint32_t>(time);
            return;
        }
        case TScriptField::Status: {
            std::string status = ToText(value);
            BoundRecord(variable.Binding.get()).Status = std::move(status);
            return;
        }
        case TScriptField::DoNotSend: {
            const bool flag = ToBool(value);
            BoundRecord(variable.Binding.get()).DoNotSend = flag;
            return;
        }
        case TScriptField::IsAlice: {
            const bool flag = ToBool(value);
            BoundRecord(variable.Binding.get()).IsAlice = flag;
            return;
        }
        // Neither the value nor the binding is looked at here, so assigning to a read-only field
        // raises nothing even outside a run.
        default:
            return;
    }
}

bool IsValueName(py::handle name) {
    // The length counts characters, not bytes, and turns away names such as __class__ before any
    // text is compared.
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) != 5) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) {
        // A name with lone surrogates has no UTF-8 form. It counts as some other name, and the
        // error must go, or it would surface in a later, unrelated call.
        PyErr_Clear();
        return false;
    }
    return Utf8SameText(std::string_view(text, static_cast<std::size_t>(size)), "Value");
}

// Runs a "Vesk" function body and turns C++ failures into the Python error the script sees.
template <typename Body>
PyObject* Guarded(Body body) {
    try {
        // A body may also set a Python error itself and return null, which passes through
        // unchanged.
        return body();
    } catch (py::error_already_set& error) {
        // Puts the original exception back, so the script can catch it by its own type. This
        // handler and the one for bad_alloc must precede std::exception, the base of both.
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// One argument, taken without a tuple: the call every answering script makes.
PyObject* InstantMessage(PyObject*, PyObject* arg) {
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "InstantMessage() argument 1 must be str, not %.50s",
                     Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
    if (!text) {
        // A string holding bytes that came in undecodable: send them back as they came.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
        PyErr_Clear();
    } else if (std::memchr(text, '\0', static_cast<std::size_t>(size)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "InstantMessage(): embedded null character");
        return nullptr;
    }
    return Guarded([&]() -> PyObject* {
        std::string line = text ? std::string(text, static_cast<std::size_t>(size)) : Utf8Of(arg);
        TIMContactInfo& record = BoundRecord(activeBinding);
        record.Answers.push_back(std::move(line));
        return PyLong_FromSize_t(record.Answers.size() - 1);
    });
}

PyObject* ListParam(PyObject*, PyObject* args) {
    int index = 0;
    if (!PyArg_ParseTuple(args, "i:ListParam", &index)) return nullptr;
    return Guarded([&]() -> PyObject* {
        const TIMContactInfo& record = BoundRecord(activeBinding);
        // The sign is tested before the cast, which would turn -1 into a huge index. With three
        // words 0 to 2 are valid; negative indexes do not count from the end as in a Python list.
        if (index < 0 || static_cast<std::size_t>(index) >= record.ListParam.size()) {
            PyErr_Format(PyExc_IndexError, "ListParam index %d out of range (%zu words)", index,
                         record.ListParam.size());
            return nullptr;
        }
        // release() hands the reference to the interpreter; without it the temporary would drop
        // the string before the caller gets it.
        return Text(record.ListParam[static_cast<std::size_t>(index)]).release().ptr();
    });
}

PyObject* ListParamCount(PyObject*, PyObject*) {
    return Guarded([&]() -> PyObject* {
        return PyLong_FromSize_t(BoundRecord(activeBinding).ListParam.size());
    });
}

// The variable objects are of a plain CPython type: a read of Value is one slot call, not the
// dispatch of a bound method, which cost more than the rest of a short script.
// The C++ side of each object is kept in a table of its own (the GIL guards it), not inside the
// object: the interpreter never frees some objects (one kept in the "Vesk" module), and what
// they hold must stay reachable for the leak checker, which cannot see the interpreter's arenas.
struct TVariableObject {
    PyObject_HEAD const TScriptVariable* Variable;
};

std::unordered_map<const TScriptVariable*, std::unique_ptr<TScriptVariable>>& LiveVariables() {
    static std::unordered_map<const TScriptVariable*, std::unique_ptr<TScriptVariable>> live;
    return live;
}

const TScriptVariable& VariableOf(PyObject* self) {
    return *reinterpret_cast<TVariableObject*>(self)->Variable;
}

PyObject* VariableGetAttr(PyObject* self, PyObject* name) {
    // "Value" is looked up first on every access, so it is caught here rather than after a
    // failed ordinary lookup.
    if (IsValueName(name))
        return Guarded([&]() -> PyObject* { return ReadField(VariableOf(self)).release().ptr(); });
    return PyObject_GenericGetAttr(self, name);
}

int VariableSetAttr(PyObject* self, PyObject* name, PyObject* value) {
    if (!IsValueName(name) || !value) {
        PyErr_SetString(PyExc_AttributeError, "a script variable has only the attribute Value");
        return -1;
    }
    PyObject* done = Guarded([&]() -> PyObject* {
        WriteField(VariableOf(self), value);
        Py_RETURN_NONE;
    });
    if (!done) return -1;
    Py_DECREF(done);
    return 0;
}

PyObject* VariableStr(PyObject* self) {
    return Guarded([&]() -> PyObject* { return PyObject_Str(ReadField(VariableOf(self)).ptr()); });
}

PyObject* VariableRepr(PyObject* self) {
    return Guarded([&]() -> PyObject* {
        return PyUnicode_FromFormat("<Vesk variable %R>", ReadField(VariableOf(self)).ptr());
    });
}

void VariableDealloc(PyObject* self) {
    LiveVariables().erase(reinterpret_cast<TVariableObject*>(self)->Variable);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject VariableType = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);  // as PyVarObject_HEAD_INIT does
    type.tp_name = "Vesk.Variable";
    type.tp_basicsize = sizeof(TVariableObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "A field of the message being handled; use its Value attribute.";
    type.tp_getattro = VariableGetAttr;
    type.tp_setattro = VariableSetAttr;
    type.tp_str = VariableStr;
    type.tp_repr = VariableRepr;
    type.tp_dealloc = VariableDealloc;
    return type;
}();

PyMethodDef VeskFunctions[] = {
    {"InstantMessage", InstantMessage, METH_O, "Function InstantMessage(String)"},
    {"ListParam", ListParam, METH_VARARGS, "Function ListParam(Idx)"},
    {"ListParamCount", ListParamCount, METH_NOARGS, "Function ListParamCount"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace vesk

PYBIND11_EMBEDDED_MODULE(Vesk, module) {
    if (PyModule_AddFunctions(module.ptr(), vesk::VeskFunctions) != 0)
        throw py::error_already_set();
    if (PyType_Ready(&vesk::VariableType) != 0) throw py::error_already_set();
    Py_INCREF(&vesk::VariableType);
    if (PyModule_AddObject(module.ptr(), "Variable",
                           reinterpret_cast<PyObject*>(&vesk::VariableType)) != 0) {
        Py_DECREF(&vesk::VariableType);
        throw py::error_already_set();
    }
}

namespace vesk {

py::module_ ImportVeskModule() {
    return py::module_::import("Vesk");
}

py::object MakeScriptVariable(const TScriptBindingPtr& binding, TScriptField field) {
    auto variable = std::make_unique<TScriptVariable>(TScriptVariable{binding, field});
    const TScriptVariable* kept = variable.get();
    LiveVariables().emplace(kept, std::move(variable));
    PyObject* object = VariableType.tp_alloc(&VariableType, 0);
    if (!object) {
        LiveVariables().erase(kept);
        throw py::error_already_set();
    }
    reinterpret_cast<TVariableObject*>(object)->Variable = kept;
    return py::reinterpret_steal<py::object>(object);
}

// Keeps plain pointers, so the binding and the record must outlive the scope.
TActiveBinding::TActiveBinding(TScriptBinding& binding, TIMContactInfo& record)
    : PreviousBinding(activeBinding), PreviousRecord(activeRecord) {
    activeBinding = &binding;
    activeRecord = &record;
}

// Restores the outer pair instead of clearing it, so a run nested on the same thread gives the
// outer run its record back. Scopes must therefore end in reverse order, on the thread that opened
// them.
TActiveBinding::~TActiveBinding() {
    activeBinding = PreviousBinding;
    activeRecord = PreviousRecord;
}

}  // namespace vesk
