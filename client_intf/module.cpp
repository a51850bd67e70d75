// Placeholder module frame; replaced by the real module.
#include <Python.h>

static PyMethodDef client_intf_methods[] = {{nullptr, nullptr, 0, nullptr}};
static struct PyModuleDef client_intf_module = {PyModuleDef_HEAD_INIT, "client_intf", nullptr, -1,
                                                client_intf_methods};
PyMODINIT_FUNC PyInit_client_intf(void) { return PyModule_Create2(&client_intf_module, 1013); }
