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

// Views of the list's str items, valid while the list is unchanged (no Python code runs
// during a call). An ASCII str is its own UTF-8 text.
bool texts_of(PyObject* list, std::vector<std::string_view>& out) {
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "expected a list of str");
    return false;
  }
  out.reserve(size_t(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (PyUnicode_Check(item) && PyUnicode_IS_COMPACT_ASCII(item)) {
      out.emplace_back(static_cast<const char*>(PyUnicode_DATA(item)), size_t(PyUnicode_GET_LENGTH(item)));
      continue;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(item, &n);
    if (!s) return false;
    out.emplace_back(s, size_t(n));
  }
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

// issue(manager, subject, roles, permissions[, now]) -> token
PyObject* issue(PyObject*, PyObject* args) {
  PyObject *capsule, *roles_list, *perms_list, *now_obj = nullptr;
  const char* sub;
  Py_ssize_t n;
  if (!PyArg_ParseTuple(args, "Os#OO|O", &capsule, &sub, &n, &roles_list, &perms_list, &now_obj)) return nullptr;
  const JwtManager* m = manager_of(capsule);
  std::vector<std::string_view> roles, perms;
  if (!m || !texts_of(roles_list, roles) || !texts_of(perms_list, perms)) return nullptr;
  zolk::Result<std::string> token = zolk::Error::other("");
  if (now_obj) {
    unsigned long long now = PyLong_AsUnsignedLongLong(now_obj);
    if (PyErr_Occurred()) return nullptr;
    token = m->generate_token_at(now, {sub, size_t(n)}, roles, perms);
  } else {
    token = m->generate_token({sub, size_t(n)}, roles, perms);
  }
  if (!token) return raise_error(token.error());
  // A token is ASCII (base64url and dots): copied into an ASCII str with no decoding pass.
  PyObject* text = PyUnicode_New(Py_ssize_t(token->size()), 127);
  if (text) std::memcpy(PyUnicode_DATA(text), token->data(), token->size());
  return text;
}

// validate(manager, token[, now]) -> (sub, exp, iat, roles, permissions)
PyObject* validate(PyObject*, PyObject* args) {
  PyObject *capsule, *now_obj = nullptr;
  const char* token;
  Py_ssize_t n;
  if (!PyArg_ParseTuple(args, "Os#|O", &capsule, &token, &n, &now_obj)) return nullptr;
  const JwtManager* m = manager_of(capsule);
  if (!m) return nullptr;
  zolk::Result<JwtClaims> claims = zolk::Error::other("");
  if (now_obj) {
    unsigned long long now = PyLong_AsUnsignedLongLong(now_obj);
    if (PyErr_Occurred()) return nullptr;
    claims = m->validate_token_at({token, size_t(n)}, now);
  } else {
    claims = m->validate_token({token, size_t(n)});
  }
  if (!claims) return raise_error(claims.error());
  return Py_BuildValue("(s#KKNN)", claims->sub.data(), Py_ssize_t(claims->sub.size()), claims->exp, claims->iat,
                       texts_list(claims->roles), texts_list(claims->permissions));
}

PyMethodDef kMethods[] = {
    {"manager", make_manager, METH_VARARGS, "manager(secret, expiry_secs)"},
    {"issue", issue, METH_VARARGS, "issue(manager, subject, roles, permissions[, now])"},
    {"validate", validate, METH_VARARGS, "validate(manager, token[, now])"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "zolk_jwt_probe", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_zolk_jwt_probe() { return PyModule_Create(&kModule); }
