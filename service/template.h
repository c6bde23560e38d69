/**********************************************************************************************
*   template: the service's pages are written as HTML files (service/pages/, built in) with
*   places for values: {{name}} is the value escaped for HTML, {{{name}}} the value as it is (a
*   fragment made from another template), and {{#name}}…{{/name}} is kept only when the value
*   is not empty ({{^name}}…{{/name}}: only when it is). A value is never read as a template.
**********************************************************************************************/
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

using TemplateValues = std::map<std::string, std::string>;

// A place that names no value, or a section left open, is a mistake in the page itself:
// TemplateError, never a page with a hole in it.
class TemplateError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

std::string renderTemplate(std::string_view text, const TemplateValues &values);
std::string htmlEscape(std::string_view text);
