/*
 * Wraps one Boost.Asio concurrent channel that the sender and the receiver share through a
 * shared_ptr, so either end keeps it alive and closing it is the only signal between them. The
 * system executor gives the channel an executor without any io_context.
 */
#include "server/notify/queue.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::notify {

struct AlarmChannel {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Alarm)>;
  explicit AlarmChannel(std::size_t capacity)
      : channel(boost::asio::any_io_executor(boost::asio::system_executor()), capacity) {}
  Channel channel;
};

SendResult AlarmSender::try_send(Alarm alarm) const {
  if (!channel_->channel.is_open()) return SendResult::Closed;
  if (channel_->channel.try_send(boost::system::error_code(), std::move(alarm))) return SendResult::Queued;
  // A failed try_send is either a full buffer or a close that raced the first check, and checking
  // again tells them apart.
  return channel_->channel.is_open() ? SendResult::Full : SendResult::Closed;
}

AlarmReceiver::~AlarmReceiver() { close(); }

void AlarmReceiver::close() {
  if (channel_) channel_->channel.close();
}

boost::asio::awaitable<std::optional<Alarm>> AlarmReceiver::receive() {
  auto [ec, alarm] =
      co_await channel_->channel.async_receive(boost::asio::experimental::as_tuple(boost::asio::use_awaitable));
  // as_tuple turns a close into an error code instead of an exception, and that is reported as no
  // alarm.
  if (ec) co_return std::nullopt;
  co_return std::move(alarm);
}

std::pair<AlarmSender, std::shared_ptr<AlarmReceiver>> make_alarm_queue(std::size_t capacity) {
  auto channel = std::make_shared<AlarmChannel>(capacity);
  return {AlarmSender(channel), std::make_shared<AlarmReceiver>(channel)};
}

}  // namespace qel::notify
