// The schema scripts of src/server/sql/schema/, compiled into the server.
#pragma once

#include <string_view>

namespace orv::schema {

extern const std::string_view k_base_project;
extern const std::string_view k_base_server;
extern const std::string_view k_step_200;
extern const std::string_view k_step_201;
extern const std::string_view k_step_202;
extern const std::string_view k_step_203;
extern const std::string_view k_step_204;

}  // namespace orv::schema
