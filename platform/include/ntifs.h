#ifndef CORVANE_NTIFS_H
#define CORVANE_NTIFS_H
#include <ntddk.h>
#endif
