// Precompiled once per tree for every test program: the test framework, the JSON library and
// the standard headers that most test files include. Parsing these takes about half of a
// typical test file's compile time when each file does it again. Only headers from outside the
// project belong here, so that changing a project header never rebuilds the precompiled header
// and with it every test file.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
