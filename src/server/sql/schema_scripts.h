// The schema scripts of src/server/sql/schema/, compiled into the server: the base
// scripts by name, and every step_NNN.sql in the table of steps.
#pragma once

#include <span>
#include <string_view>

namespace orv::server::schema {

extern const std::string_view kBaseProject;
extern const std::string_view kBaseServer;

// The script that brings a database at `version` to version + 1.
struct Step {
  int version;
  std::string_view script;
};

// Every step, by version, without gaps (the build checks).
std::span<const Step> steps();

}  // namespace orv::server::schema
