// The words for a person that go with the gates' start check names.
#pragma once

namespace doctor {

// What the check asks, and the change that makes it pass ("" when none
// applies); both for any name, known or not.
const char* guard_check_words(const char* check);
const char* guard_check_fix(const char* check);

}  // namespace doctor
