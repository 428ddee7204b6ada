/* Include before the headers whose GUIDs this translation unit defines. */
#ifndef INITGUID
#define INITGUID
#endif
#include <guiddef.h>
