// What a configuration type's owner implements for the sync engine: one
// Handler object per type. The engine calls Validate, Apply and GetActual of
// one type under that type's sync lock, so a handler never runs two of them
// at once; handlers of different types may run at the same time. Type and
// Schema are called without the lock and must be callable at any time.
#ifndef KELMORIA_SDK_CONFIGSYNC_HANDLER_H_
#define KELMORIA_SDK_CONFIGSYNC_HANDLER_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelmoria::configsync {

class Handler {
 public:
  virtual ~Handler() = default;

  // The configuration type: non-empty and constant; the bus topic, the store
  // key and the lock key of the type.
  virtual std::string Type() const = 0;
  // The type's JSON Schema. The engine reads only its top-level member
  // "x-management-mode"; the value "report_only" makes the type report-only.
  virtual std::string Schema() const = 0;
  // Accepts or refuses a desired document; the error text goes into the
  // REJECTED acknowledgement.
  virtual core::Error Validate(std::string_view document) = 0;
  // Makes an accepted document the running configuration. An error means
  // nothing usable was applied. At start the last applied state is applied
  // without Validate.
  virtual core::Error Apply(std::string_view document) = 0;
  // The state in force as JSON; nullopt without error is treated as an
  // error. A fully applied document must read back with the same canonical
  // form, or a later identical push is never answered NO_CHANGE.
  virtual core::Result<std::optional<std::string>> GetActual() = 0;
};

}  // namespace kelmoria::configsync

#endif  // KELMORIA_SDK_CONFIGSYNC_HANDLER_H_
