#pragma once

#include "base/errors.h"

namespace nuv {

// Failure of the template service and the template wizard. Its text form is
// the Russian message alone.
class DocxTemplateException : public AppError {
public:
    using AppError::AppError;
};

} // namespace nuv
