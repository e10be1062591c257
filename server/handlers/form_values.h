// Request parameters: the form values of the URL query and of a form-encoded
// request body.
#ifndef SERVER_HANDLERS_FORM_VALUES_H_
#define SERVER_HANDLERS_FORM_VALUES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/http.h"

namespace kelo {

// The first value of parameter `name` in the form-encoded text `encoded`
// ("a=1&b=2"): pairs are separated by "&", key and value by the first "=" (a
// pair without one has an empty value), and both are percent-decoded with "+"
// read as a space. Empty pairs and pairs with a bad percent escape are skipped.
// Returns none when no pair names `name`. Work is linear in the input.
std::optional<std::string> FirstFormValue(std::string_view encoded, std::string_view name);

// True for the methods whose body may carry form values (POST and PUT) when
// the Content-Type's media type is application/x-www-form-urlencoded (letter
// case and parameters such as a charset ignored).
bool HasFormBody(const net::Request& request);

// The first value of parameter `name` among the request's form values: those
// of a form-encoded body (see HasFormBody) come before those of the URL query.
// Returns none when neither holds `name`.
std::optional<std::string> FormValue(const net::Request& request, std::string_view name);

// Every value of parameter `name` among the request's form values, in the
// order FormValue reads them, appended to *values. Returns false when a pair
// named `name` has a value with a bad percent escape, which FormValue skips
// but a parameter that must be read exactly has to refuse.
bool AllFormValues(const net::Request& request, std::string_view name,
                   std::vector<std::string>* values);

}  // namespace kelo

#endif  // SERVER_HANDLERS_FORM_VALUES_H_
