// Number settings read from the environment, by one rule for every module.
//
// The text is read as the runtime's float() reads it: blanks around it, a
// sign, an exponent and "inf" are taken ("2 " is 2). Unset, the setting has
// its default. Anything else is refused with a ValueError that names the
// setting and shows the text as given: a text that is not a number (empty
// text included), NaN, and a value outside the setting's range. Infinity is a
// number: where it is taken (a bound, as a rule, where it means no bound),
// the setting's `meaning` says what it does.
#pragma once

#include "vh/core.hpp"

namespace vh {

struct NumberSetting {
    const char* name;               // the environment variable
    const char* fallback;           // its default, as text (read by the same rule)
    double least = 0;               // the smallest value taken...
    bool above_least = false;       // ...or only the values above it
    bool infinity = true;           // "inf" is taken
    const char* meaning = nullptr;  // the unit and the special values, for the message
    bool whole = false;             // only whole numbers ("2.0" and "1e1" are; "inf" is not)
};

// The setting's value now (the environment is read at each call). ValueError:
// "VH_KG_EMBED_TIMEOUT_S must be a number of 0 or more (seconds; 0 or inf:
// no bound), got 'abc'"; "VH_PDF_WORKERS must be a whole number of 0 or more,
// got '2.5'". With `text`, the text read (the default's when unset) is kept
// there, for lines that name the setting as it was given.
double read_number_setting(const NumberSetting& setting, std::string* text = nullptr);

}  // namespace vh
