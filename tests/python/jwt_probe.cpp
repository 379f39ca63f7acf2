// A test-only extension, zolk_jwt_probe, that reaches the token operations of the JWT manager
// beyond what ZOLKAuthModule shows (a token, or a yes or no): the decoded claims, the refusal
// reasons and issue or check at a set time. It lets tests/python/test_auth.py hold them against
// PyJWT and bench/jwt_tokens.py time both in one process. Never
// installed; built next to the extension when the native tests are.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt.h"

namespace {

using zolk::auth::JwtClaims;
using zolk::auth::JwtManager;

constexpr const char* kCapsule = "zolk_jwt_probe.manager";

void free_manager(PyObject* capsule) {
  delete static_cast<JwtManager*>(PyCapsule_GetPointer(capsule, kCapsule));
}

const JwtManager* manager_of(PyObject* capsule) {
  return static_cast<const JwtManager*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// A str argument's UTF-8 text (an ASCII str is its own); false with TypeError otherwise.
bool text_of(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "expected a str");
    return false;
  }
  if (PyUnicode_IS_COMPACT_ASCII(o)) {
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)), size_t(PyUnicode_GET_LENGTH(o)));
    return true;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out = std::string_view(s, size_t(n));
  return true;
}

// Views of the list's str items, valid while the list is unchanged (no Python code runs
// during a call).
bool texts_of(PyObject* list, std::vector<std::string_view>& out) {
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "expected a list of str");
    return false;
  }
  out.resize(size_t(PyList_GET_SIZE(list)));
  for (size_t i = 0; i < out.size(); ++i)
    if (!text_of(PyList_GET_ITEM(list, Py_ssize_t(i)), out[i])) return false;
  return true;
}

PyObject* texts_list(const std::vector<std::string>& items) {
  PyObject* list = PyList_New(Py_ssize_t(items.size()));
  for (size_t i = 0; list && i < items.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(items[i].data(), Py_ssize_t(items[i].size()));
    if (!s) { Py_DECREF(list); return nullptr; }
    PyList_SET_ITEM(list, Py_ssize_t(i), s);
  }
  return list;
}

PyObject* raise_error(const zolk::Error& e) {
  PyErr_SetString(PyExc_RuntimeError, e.display().c_str());
  return nullptr;
}

// manager(secret: str, expiry_secs: int)
PyObject* make_manager(PyObject*, PyObject* args) {
  const char* secret;
  Py_ssize_t n;
  unsigned long long expiry;
  if (!PyArg_ParseTuple(args, "s#K", &secret, &n, &expiry)) return nullptr;
  return PyCapsule_New(new JwtManager(JwtManager::create({secret, size_t(n)}, expiry)), kCapsule, free_manager);
}

bool arity(const char* name, Py_ssize_t nargs, Py_ssize_t least, Py_ssize_t most) {
  if (nargs >= least && nargs <= most) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes %zd to %zd arguments (%zd given)", name, least, most, nargs);
  return false;
}

// Called the way the zolk module's methods are (vectorcall), so that argument handling costs
// the benchmark no more than it costs a zolk method.
// issue(manager, subject, roles, permissions[, now]) -> token
PyObject* issue(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("issue", nargs, 4, 5)) return nullptr;
  const JwtManager* m = manager_of(args[0]);
  std::string_view sub;
  std::vector<std::string_view> roles, perms;
  if (!m || !text_of(args[1], sub) || !texts_of(args[2], roles) || !texts_of(args[3], perms)) return nullptr;
  zolk::Result<std::string> token = zolk::Error::other("");
  if (nargs == 5) {
    unsigned long long now = PyLong_AsUnsignedLongLong(args[4]);
    if (PyErr_Occurred()) return nullptr;
    token = m->generate_token_at(now, sub, roles, perms);
  } else {
    token = m->generate_token(sub, roles, perms);
  }
  if (!token) return raise_error(token.error());
  // A token is ASCII (base64url and dots): copied into an ASCII str with no decoding pass.
  PyObject* text = PyUnicode_New(Py_ssize_t(token->size()), 127);
  if (text) std::memcpy(PyUnicode_DATA(text), token->data(), token->size());
  return text;
}

// validate(manager, token[, now]) -> (sub, exp, iat, roles, permissions)
PyObject* validate(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("validate", nargs, 2, 3)) return nullptr;
  const JwtManager* m = manager_of(args[0]);
  std::string_view token;
  if (!m || !text_of(args[1], token)) return nullptr;
  zolk::Result<JwtClaims> claims = zolk::Error::other("");
  if (nargs == 3) {
    unsigned long long now = PyLong_AsUnsignedLongLong(args[2]);
    if (PyErr_Occurred()) return nullptr;
    claims = m->validate_token_at(token, now);
  } else {
    claims = m->validate_token(token);
  }
  if (!claims) return raise_error(claims.error());
  return Py_BuildValue("(s#KKNN)", claims->sub.data(), Py_ssize_t(claims->sub.size()), claims->exp, claims->iat,
                       texts_list(claims->roles), texts_list(claims->permissions));
}

PyMethodDef kMethods[] = {
    {"manager", make_manager, METH_VARARGS, "manager(secret, expiry_secs)"},
    {"issue", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(issue)), METH_FASTCALL,
     "issue(manager, subject, roles, permissions[, now])"},
    {"validate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(validate)), METH_FASTCALL,
     "validate(manager, token[, now])"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "zolk_jwt_probe", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_zolk_jwt_probe() { return PyModule_Create(&kModule); }
