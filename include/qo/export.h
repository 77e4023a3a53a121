// Marks the library's exported C functions.
#ifndef QO_EXPORT_H_
#define QO_EXPORT_H_

#if defined(_WIN32)
#if defined(QO_BUILDING_LIBRARY)
#define QO_API __declspec(dllexport)
#else
#define QO_API __declspec(dllimport)
#endif
#else
#define QO_API __attribute__((visibility("default")))
#endif

#endif  // QO_EXPORT_H_
