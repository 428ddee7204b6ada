/* The Kernel-Mode Driver Framework, version 1.9, as the kit lays it out: one
   header per family of objects, all of them included here. The methods are
   plain functions of the substitute, in framework/wdf_*.cpp. */
#ifndef CORVANE_WDF_H
#define CORVANE_WDF_H

#include <wdftypes.h>
#include <wdfcore.h>
#include <wdfobject.h>
#include <wdfdriver.h>
#include <wdfregistry.h>
#include <wdfdevice.h>
#include <wdfmemory.h>
#include <wdfrequest.h>
#include <wdffileobject.h>
#include <wdfio.h>
#include <wdfiotarget.h>
#include <wdfcollection.h>
#include <wdfsync.h>
#include <wdfworkitem.h>

#endif
