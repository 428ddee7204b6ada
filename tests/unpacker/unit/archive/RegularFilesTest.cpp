// Which files the program reads: regular files only, and nothing that waits.
#include "archive/RegularFiles.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

using namespace juce;

namespace
{

    // Only regular files are read; a FIFO without a writer would block an open
    // that waited, so this case would hang rather than fail if one did.
    TEST (RegularFiles, OnlyRegularFilesOpenAndNothingElseWaits)
    {
        const TemporaryFile holder;
        const auto folder = holder.getFile();
        ASSERT_TRUE (folder.createDirectory().wasOk());
        const auto regular = folder.getChildFile ("regular.zip");
        ASSERT_TRUE (regular.replaceWithText ("regular content"));
        const auto fifo = folder.getChildFile ("fifo.zip");
        ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0644), 0);
        const auto linkToRegular = folder.getChildFile ("link.zip");
        ASSERT_TRUE (regular.createSymbolicLink (linkToRegular, false));
        const auto linkToDevice = folder.getChildFile ("device.zip");
        ASSERT_TRUE (File ("/dev/zero").createSymbolicLink (linkToDevice, false));
        const auto socketFile = folder.getChildFile ("socket.zip");
        const int s           = ::socket (AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        socketFile.getFullPathName().copyToUTF8 (address.sun_path, sizeof (address.sun_path));
        ASSERT_EQ (::bind (s, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);

        const struct
        {
            File file;
            bool regular;
        } cases[] {
            { regular, true },
            { linkToRegular, true },
            { fifo, false },
            { linkToDevice, false },
            { socketFile, false },
            { folder, false },
            { folder.getChildFile ("missing.zip"), false },
            { File(), false },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.file.getFullPathName());
            EXPECT_EQ (RegularFiles::isRegularFile (c.file), c.regular);
            const auto stream = RegularFiles::open (c.file);
            EXPECT_EQ (stream != nullptr, c.regular);
            if (stream != nullptr)
                EXPECT_EQ (stream->readEntireStreamAsString(), "regular content");
            EXPECT_EQ (RegularFiles::readStart (c.file, 7).toString(), c.regular ? "regular" : "");
        }

        ::close (s);
        // JUCE takes a socket for a folder (its mode shares the folder bit) and
        // cannot delete it.
        std::filesystem::remove_all (folder.getFullPathName().toStdString());
    }

}
