#include "workflows/channel_set.h"

#include <utility>

namespace ciconfig::workflows {

ChannelSet::ChannelSet(ChannelsInput input, std::vector<ServedChannel> channels,
                       std::string file_error, std::shared_ptr<const ChannelMatcher> matcher)
    : input_(std::move(input)),
      channels_(std::move(channels)),
      file_error_(std::move(file_error)),
      matcher_(std::move(matcher)) {}

const ServedChannel* ChannelSet::OptIn(std::string_view name) const {
  for (const ServedChannel& channel : channels_) {
    if (channel.entry.opt_in && channel.entry.name == name) return &channel;
  }
  return nullptr;
}

const ServedChannel* ChannelSet::Match(std::string_view full_name) const {
  if (!matcher_) return nullptr;
  const std::optional<size_t> index = matcher_->Match(full_name);
  return index ? &channels_[*index] : nullptr;
}

Answerer ChooseAnswerer(const ServedTrees& trees, std::string_view full_name,
                        const ServedChannel* opt_in) {
  Answerer followed{&trees.followed, kDefaultChannel};
  if (!trees.channels) return followed;
  const ServedChannel* channel = opt_in != nullptr ? opt_in : trees.channels->Match(full_name);
  if (channel == nullptr || !channel->snapshot) return followed;
  return Answerer{&channel->snapshot, channel->entry.name};
}

}  // namespace ciconfig::workflows
