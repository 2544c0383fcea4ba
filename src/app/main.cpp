/*
 * Runs the app with no extra commands and returns its status.
 */
#include "app/run.hpp"

int main() { return varnelle::app::run(); }
