// The library's version and the file name a host loads it by.
//
// CMakeLists.txt reads the three version numbers from this file, so they are
// the one place the version is set: the libraries' file names, the CMake
// and pkg-config packages, the Windows DLLs' version resource and the Redis
// class's version text follow them; CHANGELOG.md's newest release and
// debian/changelog's newest entry are checked against them (the test
// version_agrees, scripts/deb.sh; docs/versions.md).
#ifndef QO_VERSION_H_
#define QO_VERSION_H_

#define QO_MSGQUEUESTL_VERSION_MAJOR 2
#define QO_MSGQUEUESTL_VERSION_MINOR 0
#define QO_MSGQUEUESTL_VERSION_PATCH 0

// The binary interface's number, the SONAME's: "libqoMsgQueueStl.so.1".
// Raised only when a host built against an earlier version can no longer
// use the exports, the objects' tables or the records; the version above
// may change without it.
#define QO_MSGQUEUESTL_ABI_VERSION 1

#define QO_STRINGIZE_(x) #x
#define QO_STRINGIZE(x) QO_STRINGIZE_(x)

// One number that compares as the version does: 20000 for 2.0.0.
#define QO_MSGQUEUESTL_VERSION                                               \
  (QO_MSGQUEUESTL_VERSION_MAJOR * 10000 + QO_MSGQUEUESTL_VERSION_MINOR * 100 + \
   QO_MSGQUEUESTL_VERSION_PATCH)
// "2.0.0"
#define QO_MSGQUEUESTL_VERSION_STRING                  \
  QO_STRINGIZE(QO_MSGQUEUESTL_VERSION_MAJOR) "."       \
  QO_STRINGIZE(QO_MSGQUEUESTL_VERSION_MINOR) "."       \
  QO_STRINGIZE(QO_MSGQUEUESTL_VERSION_PATCH)

// The file name of a component library called base with the given binary
// interface number, as a host passes it to dlopen or LoadLibrary: on Windows
// "<base>.dll", elsewhere the shared object's SONAME "lib<base>.so.<abi>"
// (the name installed with the run-time files; the unversioned link
// "lib<base>.so" is a development file). Both are found through the
// system's search path, or give a directory in front.
#if defined(_WIN32)
#define QO_LIBRARY_FILE_NAME(base, abi) #base ".dll"
#else
#define QO_LIBRARY_FILE_NAME(base, abi) "lib" #base ".so." QO_STRINGIZE(abi)
#endif

// "libqoMsgQueueStl.so.1" on Linux, "qoMsgQueueStl.dll" on Windows.
#define QO_MSGQUEUESTL_LIBRARY_FILE \
  QO_LIBRARY_FILE_NAME(qoMsgQueueStl, QO_MSGQUEUESTL_ABI_VERSION)

// The Redis plug-in, of the same version: "libqoMsgQueueRedis.so.1" on
// Linux (built where hiredis is at hand), "qoMsgQueueRedis.dll" on Windows.
#define QO_MSGQUEUEREDIS_LIBRARY_FILE \
  QO_LIBRARY_FILE_NAME(qoMsgQueueRedis, QO_MSGQUEUESTL_ABI_VERSION)

#endif  // QO_VERSION_H_
