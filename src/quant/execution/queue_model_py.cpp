// What Python sees of the queue_model module: the model class, its fill
// probability record and the stateless fill probability.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/execution/queue_model.hpp"

// Both types bound in register_queue_model are passed to QUORVEL_PY_CLASS here, at global scope
// and fully qualified.
QUORVEL_PY_CLASS(quorvel::quant::QueueModel);
QUORVEL_PY_CLASS(quorvel::quant::FillProbResult);

namespace quorvel::py {

using namespace quorvel::quant;

// Registers the class, its result record and the stateless function on one module. The four
// getters take no arguments, return plain values and so have no error path.
void register_queue_model(Module& m) {
    // The constructor maps to QueueModel::create, so a negative or non-finite argument is refused
    // and orders_ahead above initial_queue is cut down to it. The docstring example traces as
    // follows: 200 ahead, then the update leaves about 185.35 ahead with rates 10 and 25, the
    // drain is about 24.85, and fill_probability(60.0) is 1 - exp(-8.04), roughly 0.9997.
    Class<QueueModel>("QueueModel",
                      "Queue position model for limit order fill probability estimation.\n"
                      "\n"
                      "Tracks the size queued ahead of a resting order from periodic observations of its\n"
                      "price level and estimates the probability and expected time of a fill.\n"
                      "\n"
                      "Example:\n"
                      "    model = QueueModel(initial_queue=500.0, orders_ahead=200.0)\n"
                      "    model.update_book(480.0, 10.0, 25.0, 5.0)\n"
                      "    p = model.fill_probability(60.0)")
        .init<&QueueModel::create>({"initial_queue", "orders_ahead"})
        .method<&QueueModel::update_book>("update_book", {"queue_size", "arrived", "cancelled", "filled"},
                                          "Update the model with new orderbook data.\n"
                                          "\n"
                                          "Args:\n"
                                          "    queue_size: current total queue size at the price level\n"
                                          "    arrived: amount arrived since the last update\n"
                                          "    cancelled: amount cancelled since the last update\n"
                                          "    filled: amount filled since the last update")
        .method<&QueueModel::fill_probability>("fill_probability", {"time_horizon"},
                                               "Estimate the probability of a fill within `time_horizon`.")
        .method<&QueueModel::fill_prob_result>("fill_prob_result", {"time_horizon"},
                                               "Get a full fill probability result with position and timing.")
        .method<&QueueModel::expected_fill_time>("expected_fill_time", {}, "Estimate the expected time until fill.")
        .method<&QueueModel::queue_position>("queue_position", {},
                                             "Get the current estimated queue position (orders ahead).")
        .method<&QueueModel::arrival_rate>("arrival_rate", {}, "Get the current estimated arrival rate.")
        .method<&QueueModel::cancel_rate>("cancel_rate", {}, "Get the current estimated cancel rate.")
        .repr<&QueueModel::repr>()
        .add_to(m);
    // The fields are read-only in Python, and instances come from fill_prob_result. expected_time
    // is DBL_MAX when the model sees no drain, and it is measured in the unit of the model's
    // rates, which are amounts per update.
    Class<FillProbResult>("FillProbResult", "Result of a queue fill probability calculation.")
        .ro<&FillProbResult::probability>("probability",
                                          "Probability of being filled within the requested time.")
        .ro<&FillProbResult::expected_time>("expected_time", "Expected time until fill (seconds or periods).")
        .ro<&FillProbResult::queue_position>("queue_position", "Current estimated queue position.")
        .repr<&FillProbResult::repr>()
        .add_to(m);
    // All five arguments must be non-negative, but position is not capped at queue_size the way
    // create caps orders_ahead.
    m.def<&queue_fill_prob>("queue_fill_prob", {"queue_size", "position", "arrival_rate", "cancel_rate",
                                                "time_horizon"},
                            "Compute the fill probability for a limit order given queue parameters.\n"
                            "\n"
                            "The stateless counterpart of QueueModel.fill_probability.");
}

}  // namespace quorvel::py
