// The library's version and the file name a host loads it by.
//
// CMakeLists.txt reads the three version numbers from this file, so they are
// the one place the version is set.
#ifndef QO_VERSION_H_
#define QO_VERSION_H_

#define QO_MSGQUEUESTL_VERSION_MAJOR 1
#define QO_MSGQUEUESTL_VERSION_MINOR 0
#define QO_MSGQUEUESTL_VERSION_PATCH 2

#define QO_STRINGIZE_(x) #x
#define QO_STRINGIZE(x) QO_STRINGIZE_(x)

// One number that compares as the version does: 10002 for 1.0.2.
#define QO_MSGQUEUESTL_VERSION                                               \
  (QO_MSGQUEUESTL_VERSION_MAJOR * 10000 + QO_MSGQUEUESTL_VERSION_MINOR * 100 + \
   QO_MSGQUEUESTL_VERSION_PATCH)
// "1.0.2"
#define QO_MSGQUEUESTL_VERSION_STRING                  \
  QO_STRINGIZE(QO_MSGQUEUESTL_VERSION_MAJOR) "."       \
  QO_STRINGIZE(QO_MSGQUEUESTL_VERSION_MINOR) "."       \
  QO_STRINGIZE(QO_MSGQUEUESTL_VERSION_PATCH)

// The file name of a component library called base with the given major
// version, as a host passes it to dlopen or LoadLibrary: on Windows
// "<base>.dll", elsewhere the shared object's SONAME "lib<base>.so.<major>"
// (the name installed with the run-time files; the unversioned link
// "lib<base>.so" is a development file). Both are found through the
// system's search path, or give a directory in front.
#if defined(_WIN32)
#define QO_LIBRARY_FILE_NAME(base, major) #base ".dll"
#else
#define QO_LIBRARY_FILE_NAME(base, major) "lib" #base ".so." QO_STRINGIZE(major)
#endif

// "libqoMsgQueueStl.so.1" on Linux, "qoMsgQueueStl.dll" on Windows.
#define QO_MSGQUEUESTL_LIBRARY_FILE \
  QO_LIBRARY_FILE_NAME(qoMsgQueueStl, QO_MSGQUEUESTL_VERSION_MAJOR)

// The Redis plug-in, of the same version: "libqoMsgQueueRedis.so.1" on
// Linux (built where hiredis is at hand), "qoMsgQueueRedis.dll" on Windows.
#define QO_MSGQUEUEREDIS_LIBRARY_FILE \
  QO_LIBRARY_FILE_NAME(qoMsgQueueRedis, QO_MSGQUEUESTL_VERSION_MAJOR)

#endif  // QO_VERSION_H_
