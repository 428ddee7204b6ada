/* Preloaded into the program under test: holds it still (SIGSTOP, every thread)
   just before a chosen operation that changes a file, so that a test can look at
   the disk, then kill or resume it, at a moment that does not depend on how fast
   the machine is.

   VELMOOR_STOP_PATHS   count only operations on paths holding this text
   VELMOOR_STOP_AT      stop before the operation of this number (from 1)
   VELMOOR_STOP_COUNT   at a normal exit, write how many were counted to this file

   The operations: writes, syncs, renames, links and truncations of regular
   files (a socket or pipe, such as the X connection, is not a file). Removals
   are left out, so that clearing what an earlier run left does not shift the
   count of a run that writes the same files. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static const char* pathPart;
static unsigned long long stopAt;
static const char* countFile;
static atomic_ullong counted;

__attribute__ ((constructor)) static void readSettings (void)
{
    pathPart       = getenv ("VELMOOR_STOP_PATHS");
    const char* at = getenv ("VELMOOR_STOP_AT");
    stopAt         = at != NULL ? strtoull (at, NULL, 10) : 0;
    countFile      = getenv ("VELMOOR_STOP_COUNT");
}

__attribute__ ((destructor)) static void writeCount (void)
{
    if (countFile == NULL)
        return;

    FILE* out = fopen (countFile, "w");
    if (out != NULL)
    {
        fprintf (out, "%llu\n", (unsigned long long) atomic_load (&counted));
        fclose (out);
    }
}

static int counts (const char* path) { return pathPart == NULL || (path != NULL && strstr (path, pathPart) != NULL); }

static void reached (const char* path)
{
    if (! counts (path))
        return;

    const unsigned long long number = atomic_fetch_add (&counted, 1) + 1;
    if (number == stopAt)
        kill (getpid(), SIGSTOP);
}

/* The path of an open regular file, as /proc names it; an unnamed file shows
   its folder. Sockets, pipes and devices give nothing. */
static void reachedOnDescriptor (int fd)
{
    struct stat info;
    if (fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
        return;

    char link[64], path[4096];
    snprintf (link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink (link, path, sizeof path - 1);
    if (length < 0)
        return;

    path[length] = '\0';
    reached (path);
}

static void reachedAt (int folder, const char* path)
{
    if (path == NULL || path[0] == '/' || folder == AT_FDCWD)
    {
        reached (path);
        return;
    }

    char link[64], full[4096];
    snprintf (link, sizeof link, "/proc/self/fd/%d", folder);
    const ssize_t length = readlink (link, full, sizeof full - 1);
    if (length < 0)
        return;

    full[length] = '\0';
    strncat (full, "/", sizeof full - strlen (full) - 1);
    strncat (full, path, sizeof full - strlen (full) - 1);
    reached (full);
}

#define NEXT(name) ((__typeof__ (&name)) dlsym (RTLD_NEXT, #name))

ssize_t write (int fd, const void* data, size_t size)
{
    reachedOnDescriptor (fd);
    return NEXT (write) (fd, data, size);
}

ssize_t pwrite (int fd, const void* data, size_t size, off_t offset)
{
    reachedOnDescriptor (fd);
    return NEXT (pwrite) (fd, data, size, offset);
}

ssize_t pwrite64 (int fd, const void* data, size_t size, off64_t offset)
{
    reachedOnDescriptor (fd);
    return NEXT (pwrite64) (fd, data, size, offset);
}

ssize_t writev (int fd, const struct iovec* parts, int count)
{
    reachedOnDescriptor (fd);
    return NEXT (writev) (fd, parts, count);
}

ssize_t pwritev (int fd, const struct iovec* parts, int count, off_t offset)
{
    reachedOnDescriptor (fd);
    return NEXT (pwritev) (fd, parts, count, offset);
}

int fsync (int fd)
{
    reachedOnDescriptor (fd);
    return NEXT (fsync) (fd);
}

int fdatasync (int fd)
{
    reachedOnDescriptor (fd);
    return NEXT (fdatasync) (fd);
}

int syncfs (int fd)
{
    reachedOnDescriptor (fd);
    return NEXT (syncfs) (fd);
}

int sync_file_range (int fd, off64_t offset, off64_t size, unsigned int flags)
{
    reachedOnDescriptor (fd);
    return NEXT (sync_file_range) (fd, offset, size, flags);
}

int ftruncate (int fd, off_t size)
{
    reachedOnDescriptor (fd);
    return NEXT (ftruncate) (fd, size);
}

int fallocate (int fd, int mode, off_t offset, off_t size)
{
    reachedOnDescriptor (fd);
    return NEXT (fallocate) (fd, mode, offset, size);
}

int rename (const char* from, const char* to)
{
    reached (to);
    return NEXT (rename) (from, to);
}

int renameat (int fromFolder, const char* from, int toFolder, const char* to)
{
    reachedAt (toFolder, to);
    return NEXT (renameat) (fromFolder, from, toFolder, to);
}

int renameat2 (int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    reachedAt (toFolder, to);
    return NEXT (renameat2) (fromFolder, from, toFolder, to, flags);
}

int link (const char* from, const char* to)
{
    reached (to);
    return NEXT (link) (from, to);
}

int linkat (int fromFolder, const char* from, int toFolder, const char* to, int flags)
{
    reachedAt (toFolder, to);
    return NEXT (linkat) (fromFolder, from, toFolder, to, flags);
}
