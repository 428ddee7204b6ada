/* GUID and DEFINE_GUID. Including <initguid.h> first makes DEFINE_GUID
   define the GUID instead of declaring it. */
#ifndef CORVANE_GUIDDEF_H
#define CORVANE_GUIDDEF_H

#include <string.h>

#ifdef __cplusplus
#define CORVANE_EXTERN_C extern "C"
#else
#define CORVANE_EXTERN_C extern
#endif
#ifndef EXTERN_C
#define EXTERN_C CORVANE_EXTERN_C
#endif

/* The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding between them, which is what lets
   InlineIsEqualGUID compare whole structures with memcmp. */
typedef struct _GUID {
    unsigned int Data1;
    unsigned short Data2;
    unsigned short Data3;
    unsigned char Data4[8];
} GUID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID* PCGUID;
#ifdef __cplusplus
/* C++ callers pass the GUID itself, C callers its address. */
#define REFGUID const GUID&
#else
#define REFGUID const GUID*
#endif

static inline int InlineIsEqualGUID(const GUID* a, const GUID* b)
{
    return memcmp(a, b, sizeof(GUID)) == 0;
}
/* Takes the address of both arguments, so they must be GUID lvalues, not pointers or temporaries. */
#define IsEqualGUID(a, b) InlineIsEqualGUID(&(a), &(b))

#ifdef __cplusplus
static inline bool operator==(const GUID& a, const GUID& b)
{
    return InlineIsEqualGUID(&a, &b) != 0;
}
static inline bool operator!=(const GUID& a, const GUID& b)
{
    return !(a == b);
}
#endif

#endif /* CORVANE_GUIDDEF_H */

#undef DEFINE_GUID
#ifdef INITGUID
#ifdef __cplusplus
/* This block lies outside the include guard, so including the header again after INITGUID is
   defined switches the macro to definitions. In C++, extern "C" gives the constant external
   linkage, which a plain namespace-scope const lacks. */
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    extern "C" const GUID name;                                      \
    extern "C" const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#endif
#else
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) CORVANE_EXTERN_C const GUID name
#endif
