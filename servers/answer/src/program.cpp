#include "answerbox.hpp"
