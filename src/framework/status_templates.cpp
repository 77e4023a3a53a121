// The message template of each status code, from the table in qo/status.h.
#include "framework/exception.h"
#include "qo/status.h"

namespace qo {

const char* StatusTemplate(int code) {
  switch (code) {
#define QO_STATUS_CASE(name, value, templ) \
  case value:                              \
    return templ;
    QO_STATUS_TABLE(QO_STATUS_CASE)
#undef QO_STATUS_CASE
  }
  return nullptr;
}

}  // namespace qo
