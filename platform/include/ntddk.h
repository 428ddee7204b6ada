/* Everything a kernel-mode driver sees of the kernel. */
#ifndef CORVANE_NTDDK_H
#define CORVANE_NTDDK_H

#include <wdm.h>

#endif
