// The fake desktop harness lives with the other peer fakes; this name keeps existing includes working.
#pragma once

#include "../../fakes/fake_desktop_harness.hpp"
