// Package zorq_quorvel.engine.implementations.test_recommenders: the test
// recommenders. The anomaly-detection recommender is imported from its own
// module.
#include "host/host.h"

ZQ_PACKAGE(init_engine_implementations_test_recommenders, "zorq_quorvel.engine.implementations.test_recommenders") {}
