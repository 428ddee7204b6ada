/*
 * isoch_route.cpp - the length check that admits a read or write on an
 * isochronous pipe, and the two isochronous queues' callbacks.
 */

#include "isoch_internal.h"

VOID
RouteIsochRequest(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                  _In_ ULONG Length, _In_ WDF_REQUEST_TYPE Type)
{
    PDEVICE_CONTEXT deviceContext = GetDeviceContext(WdfIoQueueGetDevice(Queue));
    PFILE_CONTEXT fileContext = GetFileContext(WdfRequestGetFileObject(Request));
    WDF_USB_PIPE_INFORMATION pipeInfo = QueryPipeInformation(fileContext->BoundPipe);
    ISOCH_GEOMETRY geometry;
    WDFQUEUE isochQueue;
    NTSTATUS status;

    if (pipeInfo.PipeType != WdfUsbPipeTypeIsochronous) {
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }

    status = ComputeIsochGeometry(deviceContext->HighSpeed, &pipeInfo,
                                  (BOOLEAN)(fileContext->PacketRecords != 0),
                                  (BOOLEAN)(Type == WdfRequestTypeRead), &geometry);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    status = CheckIsochLength(&geometry, Length);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }

    isochQueue = (Type == WdfRequestTypeRead) ? deviceContext->IsochReadQueue
                                              : deviceContext->IsochWriteQueue;

    status = WdfRequestForwardToIoQueue(Request, isochQueue);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
    }
}

VOID
EvtIsochIoRead(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length)
{
    StartIsochTransfer(Queue, Request, (ULONG)Length, WdfRequestTypeRead);
}

VOID
EvtIsochIoWrite(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length)
{
    StartIsochTransfer(Queue, Request, (ULONG)Length, WdfRequestTypeWrite);
}
