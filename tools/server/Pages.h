#pragma once
// The server's HTML pages. Every text that comes from a report or a sender
// goes through HtmlReport; the pages load only the server's own style sheet.
#include <map>
#include <string>
#include <vector>

#include "Store.h"

namespace server {

extern const char StyleSheet[];

std::string LoginPage(const std::string& csrf, const std::string& message);

struct ProductGroups {
  std::string Product;
  std::vector<GroupRow> Groups;
};
// `days`: reports per day of each group since `fromDay`, for its chart.
std::string TopPage(const std::vector<ProductGroups>& products,
                    const std::map<int64_t, std::vector<Tally>>& days, const std::string& fromDay,
                    const GroupFilter& filter);
std::string GroupPage(const GroupRow& group, const std::vector<Tally>& versions,
                      const std::vector<Tally>& systems, const std::vector<ReportRow>& reports,
                      const std::vector<Tally>& days, const std::string& fromDay);
// `json`: the report's, as pelorin-symbolize --json writes it.
std::string ReportPage(const ReportRow& report, const std::string& json);
std::string MessagePage(const std::string& title, const std::string& message);

// The day `count` days before today, "YYYY-MM-DD".
std::string DaysAgo(int count);

}  // namespace server
