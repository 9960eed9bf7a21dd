// The capture fixture shared with the live source tests.
#include "../live/capture_fixture.cpp"
